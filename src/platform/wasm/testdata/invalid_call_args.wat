(module (func $f (param i64)) (func (call $f (i32.const 1))))
