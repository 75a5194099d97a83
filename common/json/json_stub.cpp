// placeholder until the reader and writer land
