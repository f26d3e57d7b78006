// Program entry.
#include "host/startup.h"

int main(int argc, char** argv) { return sarvo_main(argc, argv); }
