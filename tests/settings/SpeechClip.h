#pragma once
// The speech clips live with the other test helpers.
#include "support/SpeechClip.h"
