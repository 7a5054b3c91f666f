// A library that a test installs into a stand-in for /usr/local/lib.
extern "C" __attribute__((visibility("default"))) int qv_installed_probe() { return 1; }
