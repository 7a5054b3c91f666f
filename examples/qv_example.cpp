#include <cstdio>

int main() {
    std::puts("quorvane SDK example");
    return 0;
}
