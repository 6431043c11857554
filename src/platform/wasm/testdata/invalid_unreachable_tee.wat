(module (func (param i32) (unreachable) (local.tee 0) (i64.const 1) (i64.add) (drop)))
