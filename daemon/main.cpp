// wqsdv: the management daemon. The command line is not used.
#include <cstdlib>

#include "wqsd.h"

int main() { std::exit(wqsd_main()); }
