// Built into every effects module: what the program checks before it takes the effects.

#include "FreeButtons.h"

extern "C" {
extern const TEffectsInterface PiaskownicaEffectsInterface;
const TEffectsInterface PiaskownicaEffectsInterface = kEffectsInterface;
}
