// pelmora-desktop: the desktop shell's entry point.
#include "app.h"

int main(int argc, char** argv) { pelmora::desktop::RunApp(argc, argv); }
