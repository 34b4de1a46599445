// A chunk that preload.html preloads and imports after its load.
export const name = "chunk";
