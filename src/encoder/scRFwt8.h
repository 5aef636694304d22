#pragma once

#include "encoder/scRFwt7.h"

#include <cstdint>

// Entry point of scRFwt8, the library that reads the encoder's authorization card.
extern "C" {
// index: 0 for COM1 up to 8 for COM9, -1 for none. Gives the hotel code read from the card, or a text
// beginning with "Error"; the library keeps the text.
const char* SCRFWT_STDCALL ReadSysPasCard(int32_t index);
}
