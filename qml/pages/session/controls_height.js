.pragma library
// The turn controls' height when last made, shared by every session page: a
// new page holds that much room for them until they are made.
var height = 48
