(module (func (result i32) (block (result i32) (br 0 (i64.const 1)))))
