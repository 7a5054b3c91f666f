// USB identity of the kd camera: the vendor ID and the three product IDs
// the camera device module looks for. The emulated camera of the tests
// presents these same values, so both sides read them from here.
#pragma once

constexpr int jvk_kd_usb_vendor_id = 0xE5A1;
constexpr int jvk_kd_usb_product_ids[3] = {0x0D01, 0x0D02, 0x0D03};
constexpr int jvk_kd_usb_product_id_count = 3;
