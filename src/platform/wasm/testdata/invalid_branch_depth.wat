(module (func (br 2)))
