/* A shared module with neither marker nor entry point. */
int not_a_plugin_function(void) { return 0; }
