// Built with optimisation: the string's constructor is inlined into main, and its allocation is
// placed at the line that makes the string, not in the library's header.
#include <string>

std::string* volatile kept;

int main() {
    kept = new std::string(100, 'x');
    return 0;
}
