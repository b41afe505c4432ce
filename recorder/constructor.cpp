// placeholder, replaced by the runtime constructor
