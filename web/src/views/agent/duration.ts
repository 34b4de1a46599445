// The elapsed-time text of the activity caption is the conversation's own
// duration text, so the caption and the turn's header always agree.
export { durationText } from "../../conversation/flow";
