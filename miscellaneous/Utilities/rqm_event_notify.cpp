// The event notifier for nodes that want no notification: the daemon needs
// a program to start, and this one takes any arguments and does nothing.
int main() { return 0; }
