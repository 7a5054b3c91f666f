#include "usb_driver_fixture.h"
