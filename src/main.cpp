// Entry point of feed.
int main() { return 0; }
