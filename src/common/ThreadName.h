#pragma once

// Names the calling thread for ps, top and debuggers (at most 15 bytes are kept on Linux).
void NameCurrentThread(const char* name);
