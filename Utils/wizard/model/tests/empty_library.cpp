// A library that exports nothing: every function a binding asks it for is missing.
int emptyLibraryAnchor = 0;
