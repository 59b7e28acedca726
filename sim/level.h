// The level record and the hand-made playground.
#pragma once
