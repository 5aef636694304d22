#include "encoder/DoorlockTestFormUnit.h"

// The test dialog is not built yet; until it is, the test action opens nothing.
void ShowDoorlockTestForm() {}
