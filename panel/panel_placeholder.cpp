namespace ravlo {}
