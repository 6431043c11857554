;; Polls an hour-long clock together with standard input, a clock with an
;; unknown id and a write on fd 9, then writes the event count (4 bytes) and
;; the four event records (32 bytes each) to standard output.
(module
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  ;; subscription 0: userdata 1, clock, monotonic, 3600 s from now
  (data (i32.const 0) "\01\00\00\00\00\00\00\00\00")
  (data (i32.const 16) "\01\00\00\00\00\00\00\00\00\a0\b8\30\46\03\00\00")
  ;; subscription 1: userdata 2, fd_read, fd 0
  (data (i32.const 48) "\02\00\00\00\00\00\00\00\01")
  ;; subscription 2: userdata 3, clock, id 7
  (data (i32.const 96) "\03\00\00\00\00\00\00\00\00")
  (data (i32.const 112) "\07\00\00\00")
  ;; subscription 3: userdata 4, fd_write, fd 9
  (data (i32.const 144) "\04\00\00\00\00\00\00\00\02")
  (data (i32.const 160) "\09\00\00\00")
  ;; iovec: the count at 252 and the events at 256
  (data (i32.const 1024) "\fc\00\00\00\84\00\00\00")
  (func (export "_start")
    (drop (call $poll (i32.const 0) (i32.const 256) (i32.const 4) (i32.const 252)))
    (drop (call $fd_write (i32.const 1) (i32.const 1024) (i32.const 1) (i32.const 1040)))))
