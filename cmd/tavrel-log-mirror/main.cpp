#include "mirror/mirror.h"

int main() { return 2; }
