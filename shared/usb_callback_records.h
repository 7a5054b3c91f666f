// Records the USB driver module hands to the camera device module's
// completion callbacks. Built on the completing thread (the USB event thread)
// for the length of one call: the callee must not keep pointers to them.
// Both modules compile this header; its layout is part of their contract.
#pragma once

// Completion of one command-channel transfer (transmit or receive).
struct USB_UART_callback_data {
    void* obj;   // the uart object given when the interface object was created
    bool error;  // the transfer's status is other than completed
};

// Completion of one image-data request.
struct USB_data_callback_data {
    void* obj;               // the data acquisition object given at creation
    unsigned char* buffer;   // the request's buffer
    int actual_length;       // bytes received
    bool* resubmit;          // false at the call; set true to submit the request again
    bool error;              // status other than completed (cancelled included)
};
