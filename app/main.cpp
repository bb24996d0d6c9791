#include <cstdio>
int main() { std::puts("tolmo-native: not built yet"); return 1; }
