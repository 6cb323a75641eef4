#pragma once

// The step distributions of the dynamic stochastic synthesis units.

// Maps f, uniform in [0, 1), to a step in [-1, 1] shaped by a: kind 1 Cauchy, 2 logistic,
// 3 hyperbolic cosine, 4 arcsine, 5 exponential, 6 the constant 2a - 1 (f ignored); any other
// kind is linear (2f - 1, a ignored). For kinds 1 to 6, a is first limited to [0.0001, 1].
float Gendyn_distribution(int kind, float a, float f);
