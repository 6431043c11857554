(module (func (result i32) (select (i32.const 1) (i64.const 2) (i32.const 0))))
