/* Built without -mgeneral-regs-only: uses vector registers. */
double scale(double a, double b) { return a * b + 1.0; }
