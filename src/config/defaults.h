// Fills in every key the program knows where the file has no usable value, and migrates three
// older keys, so that the written-back file lists every key with its effective value.
#pragma once

void ConfigSetDefaults();
