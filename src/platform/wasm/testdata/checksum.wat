;; The benchmark loop written by hand, so that the number of instructions per
;; iteration (19) is known exactly. Same algorithm as checksum.c.
(module
  (func (export "checksum") (param $n i32) (result i32)
    (local $i i32) (local $h i32)
    (local.set $h (i32.const 0x811c9dc5))
    (block $done
      (br_if $done (i32.eqz (local.get $n)))
      (loop $l
        local.get $h
        local.get $i
        i32.xor
        i32.const 16777619
        i32.mul
        local.set $h
        local.get $h
        local.get $h
        i32.const 13
        i32.shr_u
        i32.xor
        local.set $h
        local.get $i
        i32.const 1
        i32.add
        local.tee $i
        local.get $n
        i32.lt_u
        br_if $l))
    local.get $h))
