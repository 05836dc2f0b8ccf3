// The test-support library has at least this one source.
