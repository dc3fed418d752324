// The quar program: everything runs in libquar.
#include "runtime/runtime.h"

#ifndef QUAR_DEFAULT_MODULE_DIR
#define QUAR_DEFAULT_MODULE_DIR ""
#endif

int main(int argc, char **argv) { return quar_program_main(argc, argv, QUAR_DEFAULT_MODULE_DIR); }
