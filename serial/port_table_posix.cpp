// filled in by the serial layer's work
