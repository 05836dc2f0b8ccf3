// The program that makes a shared precompiled header for programs; it does nothing.
int main() { return 0; }
