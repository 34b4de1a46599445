// The wide-layout query the workspace and its panels share.
import { useMediaQuery, WIDE_QUERY } from './motion';
export const useWide = () => useMediaQuery(WIDE_QUERY);
