// corvid, the TQ-70 measurement daemon.
#include "main/startup.h"

int main(int argc, char** argv) { return corvid_main(argc, argv); }
