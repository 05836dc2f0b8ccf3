# input of the viewer: its library and tests.
