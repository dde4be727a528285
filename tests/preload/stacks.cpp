// A std::string made through a known chain: its block is placed at the program's line, below the
// frames of the C++ library that made it.
#include <string>

std::string* kept;

__attribute__((noinline)) std::string* make_name(char c) {
    return new std::string(40, c);  // @name
}

__attribute__((noinline)) void name_it() { kept = make_name('x'); }  // @name_it

int main() {
    name_it();  // @main_name
    return kept->size() == 40 ? 0 : 1;
}
