;; Writes a status line with control characters in it, then stderr text.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 8) "\20\00\00\00\11\00\00\00")
  (data (i32.const 16) "\40\00\00\00\06\00\00\00")
  (data (i32.const 32) "\1b[31mOK\07 - red\00!\n")
  (data (i32.const 64) "noise\n")
  (func (export "_start")
    (drop (call $fd_write (i32.const 1) (i32.const 8) (i32.const 1) (i32.const 0)))
    (drop (call $fd_write (i32.const 2) (i32.const 16) (i32.const 1) (i32.const 0)))))
