// A do-nothing DLL of the detector's name: it exports the object a program binds to and nothing else,
// so that a program loaded beside it runs as it would without a detector.
extern "C" {
int g_vldStandIn = 0;
}
