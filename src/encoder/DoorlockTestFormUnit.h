#pragma once

// Shows the door-lock test dialog modally and frees it when it closes.
void ShowDoorlockTestForm();
