// Compiles the scanner's declared surface on its own.
#include "scanner/scanner.h"
