// the modes
