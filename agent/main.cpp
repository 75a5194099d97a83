// Process entry; the start-up order is written in full by the core module.
int main() { return 0; }
