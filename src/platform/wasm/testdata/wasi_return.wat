;; Writes a status line in two buffers of one call and returns from _start.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 8) "\20\00\00\00\05\00\00\00\25\00\00\00\0b\00\00\00")
  (data (i32.const 32) "OK - fine | t=1\n")
  (func (export "_start")
    (drop (call $fd_write (i32.const 1) (i32.const 8) (i32.const 2) (i32.const 0)))))
