(module
  (memory 3)
  (func (export "size") (result i32) (memory.size)))
