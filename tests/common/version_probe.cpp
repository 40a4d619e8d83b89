// A program that only exists to carry a version note for the version tests.
int main() {
    return 0;
}
