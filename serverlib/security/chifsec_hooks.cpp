// The channel security hooks declared in chifsec.h are implemented by the
// channel security layer in chifsec.cpp.
