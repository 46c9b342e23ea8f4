// Where a long word may break over lines without being cut in the middle of a name: a path after
// its separators; an addon's name or version also after "_", "-" and "." and where a small letter
// meets a capital that begins a word ("Currency|Tracker", but "ElvUI" whole).
const PATH = /(?<=[/\\])/
const NAME = /(?<=[/\\_.-])|(?<=\p{Ll})(?=\p{Lu}\p{Ll})/u

export const pathParts = (text) => text.split(PATH)
export const nameParts = (text) => text.split(NAME)
