#pragma once

// COM on the calling thread: on Windows its apartment (CoInitialize) for the vendor's libraries; POSIX has no
// COM, and the calls keep their place in start-up and shutdown.
void InitializeCom();
void UninitializeCom();
