// Stands in for the billing popup application in the tests: installed as
// the bundle's executable, it does nothing but wait until it is killed.
#include <unistd.h>

int main() {
    for (;;) pause();
}
