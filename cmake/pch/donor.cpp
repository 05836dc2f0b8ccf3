// The compilation that makes a shared precompiled header; it defines nothing.
